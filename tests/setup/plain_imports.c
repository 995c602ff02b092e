/* A program that imports a DLL which is not a known system DLL the ordinary
   way (msimg32.dll, for AlphaBlend), as our programs did before they were
   made with vexl_load_system_dlls_only: scripts/check-system-dlls.sh must
   refuse it, and started beside a planted msimg32.dll it loads that one
   (the control of test_system_dlls.cpp). It never calls the function. */
#include <windows.h>

int main(int argc, char** argv) {
  (void)argv;
  if (argc > 99) {
    BLENDFUNCTION blend = {AC_SRC_OVER, 0, 255, 0};
    return AlphaBlend(NULL, 0, 0, 1, 1, NULL, 0, 0, 1, 1, blend) ? 0 : 1;
  }
  return 0;
}
