# Release packaging: the Debian package and the static tarball.
