// The message type as the platform's fastddsgen generates it at build time:
// BusMessage.h and BusMessagePubSubTypes.h by fastddsgen 2.3 (Fast DDS 2.9),
// .hpp by fastddsgen 4 (Fast DDS 3): class krellix::BusMessage and
// krellix::BusMessagePubSubType alike.
#pragma once

#include "FastDds.h"

#if KRELLIX_FASTDDS_MAJOR == 2
#include "BusMessage.h"
#include "BusMessagePubSubTypes.h"
#else
#include "BusMessage.hpp"
#include "BusMessagePubSubTypes.hpp"
#endif
