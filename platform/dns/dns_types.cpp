// Clearing of the parsed query and question records.
#include "dns_types.h"

#include <cstring>

void Cdns_query::init()
{
    std::memset(this, 0, sizeof(*this));
}

void Cdns_rr_query::init()
{
    std::memset(this, 0, sizeof(*this));
}
