// The ODBC API: unixODBC on Linux, the system's driver manager on Windows,
// whose headers need the Windows types declared first.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
