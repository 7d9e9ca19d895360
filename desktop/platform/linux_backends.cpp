// Anchors the Linux back-end library; every back end lives in platform/<facility>/linux/.
