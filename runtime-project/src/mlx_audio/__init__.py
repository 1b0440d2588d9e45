"""Stand-in for the speech package that the local voice imports.

The offline stand-in speaks through espeak-ng, so nothing here synthesises yet: the package only
has to import, as the app's voice check asks of the environment.
"""

__version__ = "0.0.0+nimbra.standin"
