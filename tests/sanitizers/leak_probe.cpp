#include <cstdio>
#include <cstring>
#include <memory>

// Loses one allocation on purpose: under the address sanitizer the run must end with a leak report,
// which proves that the suppressions in force hide only what they name.
int main() {
    auto* lost = new char[4096];
    std::memset(lost, 1, 4096);
    static char* volatile holder = nullptr;
    holder = lost;
    holder = nullptr;
    std::puts("leak probe: one 4096-byte block lost");
    return 0;
}
