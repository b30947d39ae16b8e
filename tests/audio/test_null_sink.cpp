/*
 * Loads a module-null-sink on the session's PulseAudio server when a TestNullSink is built and
 * unloads it when the object is destroyed, each time over a short-lived connection of its own. The
 * load callback stores the module index, or invalidModule when the server answers
 * PA_INVALID_INDEX. If the server never answers, module_ keeps invalidModule, ok() is false, and
 * the destructor skips the unload.
 */
#include "test_null_sink.h"

#include <pulse/pulseaudio.h>

#include <functional>

namespace vexlor::xs::test {
namespace {

// Runs one request on a connection of its own and waits for its answer; false when the server cannot
// be reached or refuses.
bool askServer(const std::function<pa_operation*(pa_context*)>& request) {
    pa_mainloop* mainloop = pa_mainloop_new();
    pa_context* context = pa_context_new(pa_mainloop_get_api(mainloop), "xs-test-sink");
    bool answered = false;
    // NOAUTOSPAWN stops a server from being started when none is running, so a failed connect just
    // leaves answered false.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
        // Blocks one event at a time until the context is READY or has reached a failed or
        // terminated state, which ends the loop.
        while ((state = pa_context_get_state(context)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state)) {
            pa_mainloop_iterate(mainloop, 1, nullptr);
        }
        if (state == PA_CONTEXT_READY) {
            if (pa_operation* operation = request(context)) {
                while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING &&
                       PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
                    pa_mainloop_iterate(mainloop, 1, nullptr);
                }
                // Only DONE counts as an answer; an operation that is cancelled because the
                // context dropped reports false.
                answered = pa_operation_get_state(operation) == PA_OPERATION_DONE;
                pa_operation_unref(operation);
            }
        }
        pa_context_disconnect(context);
    }
    pa_context_unref(context);
    pa_mainloop_free(mainloop);
    return answered;
}

}  // namespace

TestNullSink::TestNullSink(const std::string& arguments) {
    // The callback runs inside askServer's loop and writes the index through self, which points at
    // module_.
    const auto onLoaded = [](pa_context*, std::uint32_t index, void* self) {
        *static_cast<unsigned*>(self) = index == PA_INVALID_INDEX ? invalidModule : index;
    };
    askServer([&](pa_context* context) {
        return pa_context_load_module(context, "module-null-sink", arguments.c_str(), onLoaded, &module_);
    });
}

TestNullSink::~TestNullSink() {
    if (ok()) {
        askServer([&](pa_context* context) { return pa_context_unload_module(context, module_, nullptr, nullptr); });
    }
}

}  // namespace vexlor::xs::test
