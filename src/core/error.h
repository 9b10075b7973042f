#pragma once

// The one result type sits with the platform layers so that they answer it too; the core and everything above
// include it from here.
#include "os/error.h"
