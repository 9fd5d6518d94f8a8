#pragma once

// orix::promise is declared with orix::future, its reading side.
#include "orix/Future.h"
