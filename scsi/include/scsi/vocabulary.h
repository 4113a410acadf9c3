// All of the SCSI vocabulary in one include.
#pragma once

#include "scsi/bytes.h"
#include "scsi/commands.h"
#include "scsi/inquiry.h"
#include "scsi/sense.h"
