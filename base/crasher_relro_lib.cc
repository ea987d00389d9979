// A shared library for the core-dump tests: a table of function pointers
// that the dynamic linker relocates at load and then makes read-only. In
// the file the table holds unrelocated values; only the process's memory
// (and a core that keeps that memory) holds the functions' addresses.
extern "C" {
int CrasherRelroFirst() { return 1; }
int CrasherRelroSecond() { return 2; }
using CrasherRelroFunction = int (*)();
extern const CrasherRelroFunction crasher_relro_table[2];
const CrasherRelroFunction crasher_relro_table[2] = {&CrasherRelroFirst, &CrasherRelroSecond};
}
