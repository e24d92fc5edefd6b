// Placeholder: replaced by the TLS test server fixture.
#pragma once
