// How the program was built, as its log file headers quote it.
//
// This is the least form of the build record: the three texts the log files
// need, stamped when this file is compiled; the rest of the record comes
// with the build information of the runtime.
#ifndef BASE_BUILD_INFO_H_
#define BASE_BUILD_INFO_H_

// "Built on <Mmm dd yyyy hh:mm:ss> (<seconds since the epoch>)".
const char* BuildTimeText();
// "<user>@<host>:<client directory>".
const char* BuildUserHostClient();
// The compiler tool chain.
const char* BuildToolchain();

#endif  // BASE_BUILD_INFO_H_
