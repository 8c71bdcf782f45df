// Administrator connections for test and bench tooling: the test server's
// address comes as a libpq connection string or URI in the environment.
#pragma once

#include <string>

#include "tenant/pg.h"

namespace quillfeed::pgadmin {

// The keyword parameters of a connection string or URI. Only for addresses that
// hold no secret (a socket or trust login): libpq's parse errors, raised as
// pg::ParameterError, quote the whole text.
pg::Parameters parameters_of(const std::string& conninfo);

}  // namespace quillfeed::pgadmin
