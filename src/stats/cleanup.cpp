// Placeholder until the clean-up lands: removes nothing.
#include "stats/stats.h"

void CleanUpDB() {}
