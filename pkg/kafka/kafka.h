#pragma once
// The Kafka package: the synchronous producer (producer.h) and its settings
// (config.h).

#include "pkg/kafka/config.h"
#include "pkg/kafka/producer.h"
