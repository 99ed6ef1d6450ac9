// The settings file's tokens, agents and OAuth clients, applied to the
// store at every start: what the file names is added (a client gets the
// file's secret), nothing the store holds beyond it is removed.
#pragma once

#include "service_settings.h"
#include "store.h"

namespace tq::service {

void ApplySettings(Store& store, const ServiceSettings& settings);

}  // namespace tq::service
