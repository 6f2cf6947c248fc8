#include "engine/route/rule/rule.h"
