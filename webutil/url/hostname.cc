// Flags of the host-name data tables. Nothing in this system reads them; they
// are registered so that command lines and flag files that set them keep
// parsing.
#include "base/commandlineflags.h"

// A 32-bit integer flag defaulting to 25, the highest version its help text names. The help text
// is a single string built from adjacent literals, one line per version from 5 upward. Its name
// and type must stay as they are, because settings written for an int32 flag named this way have
// to keep parsing.
DEFINE_V1_FLAG(int32, known_2ld_table_version, 25,
               "Selects version of data to use in HostName::DomainName et al.\n"
               "Version 5 is an update from March 2011.\n"
               "Version 6 is an update from October 2011.\n"
               "Version 7 is an update from May 2012.\n"
               "Version 8 is an update from January 2013.\n"
               "Version 9 is an update from September 2013.\n"
               "Version 10 is an update from April 2014.\n"
               "Version 11 is an update from December 2014.\n"
               "Version 12 is an update from July 2015.\n"
               "Version 13 is an update from February 2016.\n"
               "Version 14 is an update from November 2016.\n"
               "Version 15 is an update from June 2017.\n"
               "Version 16 is an update from January 2018.\n"
               "Version 17 is an update from September 2018.\n"
               "Version 18 is an update from May 2019.\n"
               "Version 19 is an update from January 2020.\n"
               "Version 20 is an update from October 2020.\n"
               "Version 21 is an update from June 2021.\n"
               "Version 22 is an update from February 2022.\n"
               "Version 23 is an update from November 2022.\n"
               "Version 24 is an update from August 2023.\n"
               "Version 25 is an update from May 2024.");
