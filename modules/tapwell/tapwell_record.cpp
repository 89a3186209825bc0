#include "ngx_ext_nginx.h"
