# One line per extension module: import path, source file.
qm_module(quilmarest._toolkit_probe cpp/modules/_toolkit_probe.cpp)
qm_module(quilmarest.data.storage.storage cpp/modules/data/storage/storage.cpp)
qm_module(quilmarest._toolkit_probe_broken cpp/modules/_toolkit_probe_broken.cpp)
