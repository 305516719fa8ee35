// The one way this process ends itself once it runs: flush what was written, then leave without
// running static destructors (other threads may still be using those objects).
#pragma once

namespace utils {

[[noreturn]] void ExitProcess(int status);

}  // namespace utils
