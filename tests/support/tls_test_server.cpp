#include "support/tls_test_server.h"
