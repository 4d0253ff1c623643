#include "measurement_log/measurement_log.h"
