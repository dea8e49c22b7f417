// Planted back-edge: the configuration reaching up into the client core.
#pragma once

#include "client/Errors.h"
