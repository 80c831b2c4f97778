#pragma once
// The version record is filled in by the logging/version work; this keeps the library non-empty meanwhile.
