#pragma once
// The graph runtime in one include.
#include "helio/Any.h"
#include "helio/Array.h"
#include "helio/Ptr.h"
#include "helio/RuntimeServices.h"
#include "helio/String.h"
