#include "TransferTestSupport.hpp"
