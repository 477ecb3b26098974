// The library's entry on Linux: constructor and destructor functions hand the load and unload to the
// library's hooks.
#include <cstdlib>

#include "platform/LibraryEntry.h"
#include "platform/Process.h"

namespace {

// At process exit the handlers registered with atexit run before the library's destructor function; on
// dlclose they run after it. So the flag tells the detach handler which of the two it is.
bool g_processExiting = false;

void noteProcessExit()
{
    g_processExiting = true;
}

}  // namespace

__attribute__((constructor)) static void tesselLibraryAttach()
{
    std::atexit(noteProcessExit);
    scframework::platform::onLibraryAttach(scframework::platform::ownModule());
}

__attribute__((destructor)) static void tesselLibraryDetach()
{
    scframework::platform::onLibraryDetach(g_processExiting);
}
