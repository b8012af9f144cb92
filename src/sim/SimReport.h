// What the simulated device leaves behind: flash dumps and the summary.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/SimDevice.h"

// Writes DIR/<processor>.bin with the whole flash model; 0 or -errno.
int WriteFlashDump(const std::string& dir, const FlashModel& flash);

// Nearest-rank percentile (0 < p <= 100) of the samples; 0 when there are none.
int64_t Percentile(std::vector<int64_t> samples, double p);

nlohmann::json SummaryJson(const SimDevice& device, const SimOptions& options);
// Writes DIR/summary.json; 0 or -errno.
int WriteSummary(const std::string& dir, const SimDevice& device, const SimOptions& options);
