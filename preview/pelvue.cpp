// The preview source library, created by class id through the platform's COM stand-in.

extern "C" __attribute__((visibility("default"))) int DllCanUnloadNow() { return 0; }
