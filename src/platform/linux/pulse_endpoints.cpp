/*
 * Asks the sound server for its sinks and sources over a short-lived connection driven by a
 * private, single-threaded mainloop. The ServerQuery constructor connects and spins the loop until
 * the context is ready. read() then runs the server-info, sink-list and source-list queries one
 * after another, and describe() runs a by-name sink lookup with a source lookup as fallback. The
 * static callbacks fill result_ or described_ and set refused_ when the server reports an error.
 * Every wait shares one deadline fixed at construction, and any failure leaves through fail().
 */
#include "platform/linux/pulse_endpoints.h"

#include <pulse/pulseaudio.h>

#include <memory>
#include <stdexcept>

#include "platform/clock.h"

namespace vexlor::xs {
namespace {

// The budget for the whole query, connecting included. For example, with 2.5 s left, iterate hands
// the loop a 2,500,000 µs timeout.
constexpr std::int64_t answerLimitNs = 5'000'000'000;
// Lets callers compare the code in a SoundCallError, taken from pa_context_errno, with the shared
// not-found constant.
static_assert(kSoundNoSuchEndpointCode == PA_ERR_NOENTITY);

struct MainloopDeleter {
    void operator()(pa_mainloop* mainloop) const { pa_mainloop_free(mainloop); }
};
struct ContextDeleter {
    void operator()(pa_context* context) const {
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
};
// Cancels an operation that is still running when finish throws on a deadline, so its callback can
// no longer reach the query.
struct OperationDeleter {
    void operator()(pa_operation* operation) const {
        if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
            pa_operation_cancel(operation);
        }
        pa_operation_unref(operation);
    }
};

// A short connection that asks the server and leaves. A failure throws failureMessage, or, when there is
// none, SoundCallError with the server's error code.
class ServerQuery {
public:
    // The deadline starts before anything is created, so a slow connect uses up the time left for
    // the queries.
    explicit ServerQuery(const char* failureMessage)
        : failureMessage_(failureMessage), deadlineNs_(steadyNowNs() + answerLimitNs) {
        mainloop_.reset(pa_mainloop_new());
        if (!mainloop_) {
            fail();
        }
        context_.reset(pa_context_new(pa_mainloop_get_api(mainloop_.get()), "orvane-xs-worker"));
        if (!context_ || pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            fail();
        }
        // Failed and terminated states throw at once; other non-ready states loop until iterate
        // runs out of deadline.
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context_.get());
            if (state == PA_CONTEXT_READY) {
                break;
            }
            if (!PA_CONTEXT_IS_GOOD(state)) {
                fail();
            }
            iterate();
        }
    }

    // refused_ is checked only after all three queries have run, so one refused list fails the
    // whole read without skipping the others' loop work.
    SoundServerEndpoints read() {
        finish(pa_context_get_server_info(context_.get(), &ServerQuery::onServer, this));
        finish(pa_context_get_sink_info_list(context_.get(), &ServerQuery::onSink, this));
        finish(pa_context_get_source_info_list(context_.get(), &ServerQuery::onSource, this));
        if (refused_) {
            fail();
        }
        return std::move(result_);
    }

private:
    // With no message, a missing context reports PA_ERR_INTERNAL, and PA_OK (nothing set by the
    // server, as after an expired deadline) is reported as PA_ERR_TIMEOUT.
    [[noreturn]] void fail() const {
        if (failureMessage_ == nullptr) {
            const int code = context_ ? pa_context_errno(context_.get()) : PA_ERR_INTERNAL;
            throw SoundCallError(code != PA_OK ? code : PA_ERR_TIMEOUT);
        }
        throw std::runtime_error(failureMessage_);
    }

    // One bounded round of the loop: waits at most until the overall deadline.
    void iterate() {
        // The microsecond timeout fits an int, since at most 5,000,000 µs ever remain.
        const std::int64_t remainingNs = deadlineNs_ - steadyNowNs();
        if (remainingNs <= 0 || pa_mainloop_prepare(mainloop_.get(), static_cast<int>(remainingNs / 1000)) < 0 ||
            pa_mainloop_poll(mainloop_.get()) < 0 || pa_mainloop_dispatch(mainloop_.get()) < 0) {
            fail();
        }
    }

    // Drives the loop until the operation leaves RUNNING; a cancelled operation, or a context that
    // went bad meanwhile, throws instead of returning.
    void finish(pa_operation* started) {
        if (started == nullptr) {
            fail();
        }
        const std::unique_ptr<pa_operation, OperationDeleter> operation(started);
        while (pa_operation_get_state(operation.get()) == PA_OPERATION_RUNNING) {
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get()))) {
                fail();
            }
            iterate();
        }
        if (pa_operation_get_state(operation.get()) != PA_OPERATION_DONE) {
            fail();
        }
    }

public:
    // The source is asked for only when no sink of that name was described, so a sink wins when
    // both names match.
    std::optional<SoundEndpointState> describe(const std::string& name) {
        finish(pa_context_get_sink_info_by_name(context_.get(), name.c_str(), &ServerQuery::onNamedSink, this));
        if (!described_) {
            finish(pa_context_get_source_info_by_name(context_.get(), name.c_str(), &ServerQuery::onNamedSource,
                                                      this));
        }
        if (refused_) {
            fail();
        }
        return described_;
    }

private:
    // integerBits stays at its default for float and other formats; frontLeftRight needs exactly
    // two channels, FL then FR.
    static SoundEndpointFormat formatOf(const pa_sample_spec& spec, const pa_channel_map& map) {
        SoundEndpointFormat format;
        format.sampleRate = spec.rate;
        format.channels = spec.channels;
        format.frontLeftRight = map.channels == 2 && map.map[0] == PA_CHANNEL_POSITION_FRONT_LEFT &&
                                map.map[1] == PA_CHANNEL_POSITION_FRONT_RIGHT;
        format.float32 = spec.format == PA_SAMPLE_FLOAT32LE || spec.format == PA_SAMPLE_FLOAT32BE;
        switch (spec.format) {
            case PA_SAMPLE_U8: format.integerBits = 8; break;
            case PA_SAMPLE_S16LE:
            case PA_SAMPLE_S16BE: format.integerBits = 16; break;
            case PA_SAMPLE_S24LE:
            case PA_SAMPLE_S24BE:
            case PA_SAMPLE_S24_32LE:
            case PA_SAMPLE_S24_32BE: format.integerBits = 24; break;
            default: break;
        }
        return format;
    }

    // "No such entity" is an answer (the endpoint is not there), not a failure of the query.
    static void onNamedSink(pa_context* context, const pa_sink_info* info, int last, void* self) {
        auto* query = static_cast<ServerQuery*>(self);
        // A negative last marks an error; "no such entity" just means no sink of that name, so the
        // source lookup still runs.
        if (last < 0 && pa_context_errno(context) != PA_ERR_NOENTITY) {
            query->refused_ = true;
        }
        // last == 1 is the end-of-list call and carries no info.
        if (last != 0 || info == nullptr) {
            return;
        }
        query->described_ = SoundEndpointState{false, portIsUsable(info->active_port),
                                                formatOf(info->sample_spec, info->channel_map)};
    }

    static void onNamedSource(pa_context* context, const pa_source_info* info, int last, void* self) {
        auto* query = static_cast<ServerQuery*>(self);
        if (last < 0 && pa_context_errno(context) != PA_ERR_NOENTITY) {
            query->refused_ = true;
        }
        // Monitors are skipped, so a monitor's name describes as absent.
        if (last != 0 || info == nullptr || info->monitor_of_sink != PA_INVALID_INDEX) {
            return;
        }
        query->described_ = SoundEndpointState{true, portIsUsable(info->active_port),
                                                formatOf(info->sample_spec, info->channel_map)};
    }

    // Keeps a missing description apart from an empty one.
    static std::optional<std::string> textOf(const char* text) {
        return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
    }

    // A device without ports (a virtual one) has nothing that can be unplugged.
    template <typename PortInfo>
    static bool portIsUsable(const PortInfo* activePort) {
        // An active port whose availability is unknown counts as usable; only an explicit "no"
        // does not.
        return activePort == nullptr || activePort->available != PA_PORT_AVAILABLE_NO;
    }

    static void onServer(pa_context*, const pa_server_info* info, void* self) {
        auto* query = static_cast<ServerQuery*>(self);
        if (info == nullptr) {
            query->refused_ = true;
            return;
        }
        // A server with no default reports an empty name.
        query->result_.defaultSinkName = info->default_sink_name != nullptr ? info->default_sink_name : "";
        query->result_.defaultSourceName = info->default_source_name != nullptr ? info->default_source_name : "";
    }

    static void onSink(pa_context*, const pa_sink_info* info, int last, void* self) {
        auto* query = static_cast<ServerQuery*>(self);
        if (last < 0) {
            query->refused_ = true;
        }
        if (last != 0 || info == nullptr) {
            return;
        }
        query->result_.endpoints.push_back({info->name != nullptr ? info->name : "", false,
                                            portIsUsable(info->active_port), textOf(info->description)});
    }

    static void onSource(pa_context*, const pa_source_info* info, int last, void* self) {
        auto* query = static_cast<ServerQuery*>(self);
        if (last < 0) {
            query->refused_ = true;
        }
        // Monitor sources are left out of the list, as in describe.
        if (last != 0 || info == nullptr || info->monitor_of_sink != PA_INVALID_INDEX) {
            return;
        }
        query->result_.endpoints.push_back({info->name != nullptr ? info->name : "", true,
                                            portIsUsable(info->active_port), textOf(info->description)});
    }

    const char* failureMessage_;
    std::int64_t deadlineNs_;
    std::unique_ptr<pa_mainloop, MainloopDeleter> mainloop_;
    std::unique_ptr<pa_context, ContextDeleter> context_;
    SoundServerEndpoints result_;
    std::optional<SoundEndpointState> described_;
    // Set by any callback that saw a server error, and read only by read() and describe() once
    // their queries are done.
    bool refused_ = false;
};

}  // namespace

// Passing no message makes every failure a SoundCallError that carries the server's code.
std::optional<SoundEndpointState> describePulseEndpoint(const std::string& name) {
    ServerQuery query(nullptr);
    return query.describe(name);
}

// With a non-null message, every failure becomes a runtime_error with that text, whatever the
// server's code.
SoundServerEndpoints readPulseEndpoints(const char* failureMessage) {
    ServerQuery query(failureMessage);
    return query.read();
}

}  // namespace vexlor::xs
