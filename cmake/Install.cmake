# Installation of the executable, its documentation and the decoder libraries.
