#include "engine/common/srs/read.h"
