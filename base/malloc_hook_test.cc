#include "base/malloc_hook.h"
