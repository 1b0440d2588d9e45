/*
 * Defines the camera interface's virtual destructor in one translation unit.
 */
#include "attachments/CameraBackend.h"

namespace nimbra {

CameraBackend::~CameraBackend() = default;

} // namespace nimbra
