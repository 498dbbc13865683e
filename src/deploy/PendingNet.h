#pragma once
// Name resolution now comes from the shared network checks.
#include "common/NetManager.h"
