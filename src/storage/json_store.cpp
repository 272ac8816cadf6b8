#include "storage/json_store.h"
