// The DLL entry point.  It only turns off the thread attach and detach
// notifications: nothing else may run under the loader lock, libcurl's
// global initialisation least of all (the host calls Skiff_GlobalInit or
// Skiff_Init for that).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/)
{
   if (reason == DLL_PROCESS_ATTACH) {
      DisableThreadLibraryCalls(instance);
   }
   return TRUE;
}
