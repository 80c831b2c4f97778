#pragma once
// Kept for the files that include it: the error family lives in exceptions.h.

#include "weixin_sdk/exceptions.h"
