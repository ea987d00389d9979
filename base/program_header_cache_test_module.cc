// A shared object that the program-header cache's tests load and unload.
extern "C" int ProgramHeaderCacheTestModuleFunction(int x) { return x * 3 + 1; }
