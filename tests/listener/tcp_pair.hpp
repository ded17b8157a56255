#pragma once
#include "support/tcp_pair.hpp"
