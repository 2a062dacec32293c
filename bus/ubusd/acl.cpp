// Without rules only root may see, publish, call, listen and send.
#include "acl.h"

namespace ubusd {

bool acl_allows(const client *c, acl_op, const char *, const char *)
{
    return c->uid == 0;
}

} // namespace ubusd
