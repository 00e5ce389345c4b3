#include "LibraryThread.h"

namespace libtessel {
namespace {

thread_local bool libraryThread = false;

}  // namespace

void markLibraryThread() noexcept { libraryThread = true; }

bool onLibraryThread() noexcept { return libraryThread; }

}  // namespace libtessel
