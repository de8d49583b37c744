#include "tests/support/ThreadCounts.h"
