#include "base/memory_region_map.h"
