#pragma once
// Everything a consumer of run events needs, in one include: the event types and enumerations, the
// record builders, the adapters, the run emitter and the pipeline with its sinks.

#include "core/tovalin_r/core/protocol/adapter.h"
#include "core/tovalin_r/core/protocol/events.h"
#include "core/tovalin_r/core/protocol/pipeline.h"
#include "core/tovalin_r/core/protocol/run_emitter.h"
#include "core/tovalin_r/core/protocol/types.h"
