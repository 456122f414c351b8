#include "pavo2/LdrAlgorithm.h"

namespace pavo2 {

LdrAlgorithm::LdrAlgorithm() { InitTables(); }

void LdrAlgorithm::InitTables() {}

void LdrAlgorithm::FarHighRelectivityPreProcess(pavo_response_scan_t* /*points*/, int /*size*/) {}

void LdrAlgorithm::FarHighRelectivityFilter(pavo_response_scan_t* /*points*/, int /*size*/) {}

}  // namespace pavo2
