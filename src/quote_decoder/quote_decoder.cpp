#include "quote_decoder/quote_decoder.h"
