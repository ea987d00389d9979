#include "monitoring/vantrix/internal/manuallysampledmetrics.h"

DEFINE_V1_FLAG(bool, vantrix_manuallysampledmetrics_collection_api, true,
               "Whether ManuallySampledMetrics should use the Vantrix Collection API instead of "
               "the legacy VantrixManualSampling protocol.");
