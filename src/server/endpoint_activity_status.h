#pragma once

namespace zelk {

// False when the endpoint enters the deleted or certificate-expired state, true when it resumes.
struct EndpointActivityStatusMessageData {
    bool active = false;
};

}  // namespace zelk
