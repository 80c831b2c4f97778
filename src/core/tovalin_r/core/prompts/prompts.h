#pragma once
// The prompt builder and the model-facing templates.

#include "core/tovalin_r/core/prompts/prompt_builder.h"
#include "core/tovalin_r/core/prompts/templates.h"
