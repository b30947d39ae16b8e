#pragma once



namespace vexlor::xs {

int runAudioDevices();

}  // namespace vexlor::xs
