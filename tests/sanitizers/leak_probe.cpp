#include <cstdio>
#include <cstdlib>

namespace {

// Its own frame, so no copy of the pointer is left on main's stack for the leak scan to find.
[[gnu::noinline]] void loseOneBlock() {
    char* volatile block = static_cast<char*>(std::malloc(4096));
    block[0] = 1;
}

}  // namespace

// Loses one allocation on purpose: under the address sanitizer the run must end with a leak report,
// which proves that the suppressions in force hide only what they name.
int main() {
    loseOneBlock();
    std::puts("leak probe: one 4096-byte block lost");
    return 0;
}
