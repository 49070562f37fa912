// The mesh surface lands here.
