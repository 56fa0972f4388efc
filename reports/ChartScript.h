#pragma once
// The charting script that report pages carry inline (Chart.js, UMD
// build), built into the program from the npm package pinned in
// tools/chartjs/package.json.

#include <cstddef>

extern const unsigned char kChartScript[];
extern const std::size_t kChartScriptSize;
