// The library's entry on Windows: DllMain hands the process attach and detach to the library's hooks.
#include <windows.h>

#include "platform/LibraryEntry.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(instance);
        return scframework::platform::onLibraryAttach(instance) ? TRUE : FALSE;
    } else if (reason == DLL_PROCESS_DETACH) {
        // A non-null reserved pointer: the process is ending, not only the library being unloaded.
        scframework::platform::onLibraryDetach(reserved != nullptr);
    }
    return TRUE;
}
